// The plan at the point of the message where it appeared: open until nothing is left to do,
// unless the user chose otherwise.
import { Ban, Check, Circle, LoaderCircle, ListChecks, ChevronRight } from 'lucide-react';
import { memo, useState } from 'react';

import type { Plan } from '../../state/types';
import { planCounts, planPercent } from './messageView';
import { useMessageT } from './useT';

function StepMark({ status }: { status: string }) {
  const t = useMessageT();
  const known = ['pending', 'in_progress', 'completed', 'cancelled'].includes(status);
  const label = known ? t(`plan.steps.${status}`) : status;
  const Icon = status === 'completed' ? Check : status === 'in_progress' ? LoaderCircle : status === 'cancelled' ? Ban : Circle;
  return (
    <span className={`plan-mark ${status}`} role="img" aria-label={label} title={label}>
      <Icon size={13} aria-hidden />
    </span>
  );
}

export const PlanCard = memo(function PlanCard({ plan }: { plan: Plan }) {
  const t = useMessageT();
  const counts = planCounts(plan);
  const [chosen, setChosen] = useState<boolean | null>(null);
  const open = chosen ?? !counts.settled;
  const percent = planPercent(counts);
  return (
    <div className="plan-card">
      <button type="button" className="plan-head" aria-expanded={open} onClick={() => setChosen(!open)}>
        <ListChecks size={16} className="tool-icon" aria-hidden />
        <span className="plan-goal">{plan.goal || t('plan.title')}</span>
        <span className="plan-progress-text">{t('plan.progress', { completed: counts.completed, total: counts.total })}</span>
        <ChevronRight size={14} className={open ? 'chevron open' : 'chevron'} aria-hidden />
      </button>
      <div
        className="plan-bar"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-label={t('plan.progress', { completed: counts.completed, total: counts.total })}
      >
        <div className="plan-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      {open && (
        <div className="plan-body">
          <div className="plan-counts">
            <span>{t('plan.inProgress', { count: counts.inProgress })}</span>
            <span>{t('plan.remaining', { count: counts.remaining })}</span>
          </div>
          <ol className="plan-steps">
            {plan.steps.map((step, i) => (
              <li key={`${step.id}:${i}`} className={`plan-step ${step.status}`}>
                <StepMark status={step.status} />
                <span>{step.description}</span>
              </li>
            ))}
          </ol>
          {plan.notes && <p className="plan-notes">{plan.notes}</p>}
        </div>
      )}
    </div>
  );
});
